// The app store's review prompt.
#pragma once

#include <QCoro/QCoroTask>
#include <memory>

namespace appshell {

class InAppReview {
public:
    virtual ~InAppReview() = default;
    virtual QCoro::Task<bool> isAvailable() = 0;
    // Throws when the prompt cannot be requested.
    virtual QCoro::Task<> requestReview() = 0;

    // This system's (the bridge handlers get theirs from their context).
    static std::unique_ptr<InAppReview> create();
};

}  // namespace appshell
