// The app store's review prompt.
#pragma once

#include <QCoro/QCoroTask>

namespace appshell {

class InAppReview {
public:
    virtual ~InAppReview() = default;
    virtual QCoro::Task<bool> isAvailable() = 0;
    // Throws when the prompt cannot be requested.
    virtual QCoro::Task<> requestReview() = 0;

    static InAppReview& instance();
    static void setInstance(InAppReview* review);
};

}  // namespace appshell
