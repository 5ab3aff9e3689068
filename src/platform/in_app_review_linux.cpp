#include "platform/in_app_review.h"

#include "common/errors.h"

namespace appshell {

namespace {
// Linux desktops have no store with a review prompt.
class NoInAppReview final : public InAppReview {
public:
    QCoro::Task<bool> isAvailable() override { co_return false; }
    QCoro::Task<> requestReview() override
    {
        throw StateError("In-app review is not available on this platform");
        co_return;
    }
};

InAppReview* overrideReview = nullptr;
}  // namespace

InAppReview& InAppReview::instance()
{
    if (overrideReview)
        return *overrideReview;
    static NoInAppReview review;
    return review;
}

void InAppReview::setInstance(InAppReview* review) { overrideReview = review; }

}  // namespace appshell
