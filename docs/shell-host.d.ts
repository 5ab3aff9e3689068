// Type declarations for the page-side host API of the app shell: `window.shellHost`.
// Every frame of the main web view has it from document start.

/** A JSON value as it crosses the bridge. */
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/** The reply map most actions answer with. */
export interface Reply {
  success: boolean;
  /** Present when `success` is false. */
  error?: string;
  [key: string]: Json | undefined;
}

/** One call of the "AppBridge" handler: `action` plus the fields that action reads. */
export interface BridgeCall {
  action: string;
  namespace?: string;
  projectId?: string;
  key?: string;
  payload?: Json;
  requestId?: string;
  path?: string;
  etag?: string;
  reason?: string;
  error?: string;
  url?: string;
  method?: string;
  headers?: { [name: string]: string };
  body?: Json;
  /** BATCH_READ only. */
  reads?: Json[];
  [key: string]: Json | undefined;
}

/** An event the shell pushes into the page through `SdkReceiveMessage`. */
export interface NativeEvent {
  action: string;
  payload?: Json;
  [key: string]: Json | undefined;
}

/** A DOWNLOAD_TO_PATH progress event (its `action` is the call's `progressAction`). */
export interface ProgressEvent extends NativeEvent {
  received: number;
  /** -1 when the response announces no length. */
  total: number;
  /** received / total, 0 when the total is unknown. */
  progress: number;
}

/** OPEN_WEBVIEW's payload. */
export interface OpenWebViewPayload {
  /** The gateway's first page. */
  url: string;
  /** The payment screen's title; "Secure Payment" when absent. */
  title?: string;
  /** Run at document creation in the main frame of every page of the payment screen (not its popups). */
  initScript?: string;
}

/**
 * OPEN_WEBVIEW's answer once the payment screen has closed: `outcome` is a query text such as
 * "qx_pay_status=success&qx_order_ids=12%2C13&qx_order_amount=499.00", "qx_pay_status=failed" or
 * "qx_pay_status=unverified", or null when the user left (or the gateway sent goBack or closed its
 * window). `{ success: false, error: "Missing url" | "Shell not mounted" }` otherwise.
 */
export type OpenWebViewReply = { success: true; outcome: string | null } | { success: false; error: string };

/** The one message a popup of the payment screen relays to the window that opened it. */
export interface WinRelayMessage {
  data: Json;
  /** Handed on as the second argument of `__qxDeliverMessage`. */
  origin?: string;
}

export interface ShellHost {
  /**
   * Calls a native handler. Usable at once: calls made before the transport is up are queued.
   * Resolves with the handler's answer (null included); rejects with an Error whose message is
   * the failure text.
   */
  callHandler(name: 'AppBridge', call: BridgeCall | string): Promise<Json>;
  /** Payment screen only (a gateway page): closes the screen without an outcome. Answers null. */
  callHandler(name: 'AppSDKWebBridge', call: { functionName: 'goBack' }): Promise<null>;
  /** Payment popups only: delivers `data` to the opener's `__qxDeliverMessage`. Answers null. */
  callHandler(name: '__qxWinRelay', message: WinRelayMessage): Promise<null>;
  callHandler(name: string, ...args: Json[]): Promise<Json>;
}

declare global {
  interface Window {
    readonly shellHost: ShellHost;
    /** Defined by the page: receives every pushed event. */
    SdkReceiveMessage?: (event: NativeEvent) => void;
    /** Defined by the page: called on a back request (Alt+Left, the mouse's back button). */
    __appNavBackPressed?: () => void;
    /** Defined by a gateway page (or the initScript): receives what a popup it opened relays. */
    __qxDeliverMessage?: (data: Json, origin: string) => void;
  }
  interface WindowEventMap {
    /** Dispatched on window when the transport to the shell is up. */
    shellHostReady: Event;
  }
}
