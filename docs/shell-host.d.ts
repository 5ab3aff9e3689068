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

/** One push message, as FCM_FOREGROUND_MESSAGE, FCM_MESSAGE_OPENED_APP and GET_INITIAL_FCM_MESSAGE give it. */
export type PushMessage = {
  messageId: string | null;
  from: string | null;
  category: string | null;
  collapseKey: string | null;
  /** The message's data; `{ text }` for a body that is not a JSON object. */
  data: { [key: string]: Json };
  notification: {
    title: string | null;
    body: string | null;
    android: { channelId: string | null; imageUrl: string | null } | null;
  } | null;
  /** Milliseconds since the epoch, rounded down. */
  sentTime: number | null;
  ttl: number | null;
};

/** GET_FCM_TOKEN's `token`, parsed: the standard Web Push subscription (keys in base64url). */
export type WebPushSubscription = {
  endpoint: string;
  keys: { p256dh: string; auth: string };
};

/** INIT_LOCAL_NOTIFICATIONS's `channel`. */
export type NotificationChannel = {
  id: string;
  name: string;
  description?: string;
  /** 0..5 or "none" | "min" | "low" | "default" | "high" | "max"; anything else is high. */
  importance?: number | string;
};

/** SHOW_LOCAL_NOTIFICATION's payload. */
export type LocalNotification = {
  /** The fraction is dropped; must fit in 32 bits. The same id replaces a shown notification. */
  id: number;
  /** A freedesktop icon name, or an image file below the bundles' root ("<folder>/icons/x.png"). */
  iconResName: string;
  title?: string;
  body?: string;
  channelId?: string;
  channelName?: string;
  channelDescription?: string;
  /** Comes back in the tap event. */
  payload?: string;
};

export interface PushMessageEvent extends NativeEvent {
  action: 'FCM_FOREGROUND_MESSAGE' | 'FCM_MESSAGE_OPENED_APP';
  payload: PushMessage;
}

export interface LocalNotificationTappedEvent extends NativeEvent {
  action: 'LOCAL_NOTIFICATION_TAPPED';
  payload: {
    /** The page's id of the notification. */
    id: number;
    /** null for a click on the notification itself; "inline-reply" for a typed reply. */
    actionId: string | null;
    input: string | null;
    payload: string | null;
    notificationResponseType: 'selectedNotificationAction';
  };
/** GET_APP_LINK's answer. `receivedAt`: UTC ISO 8601 with milliseconds ("2026-03-07T09:41:07.215Z"). */
export interface AppLinkReply extends Reply {
  url: string | null;
  receivedAt: string | null;
}

/** Pushed when a link of the application's own scheme arrives while the page is live. */
export interface AppLinkReceivedEvent extends NativeEvent {
  action: 'APP_LINK_RECEIVED';
  payload: { url: string };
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
