#include "common/errors.h"
#include "platform/in_app_review.h"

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
}  // namespace

std::unique_ptr<InAppReview> InAppReview::create() { return std::make_unique<NoInAppReview>(); }

}  // namespace appshell
