// Hands every request of a page's loads to a member of that page, which may block or redirect it.
#pragma once

#include <QWebEngineUrlRequestInterceptor>
#include <functional>
#include <utility>

namespace appshell {

class RequestGuard final : public QWebEngineUrlRequestInterceptor {
public:
    using Guard = std::function<void(QWebEngineUrlRequestInfo&)>;

    // Owned by `parent` (the page it guards), so it ends with the page.
    RequestGuard(QObject* parent, Guard guard) : QWebEngineUrlRequestInterceptor(parent), m_guard(std::move(guard)) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override { m_guard(info); }

private:
    Guard m_guard;
};

}  // namespace appshell
