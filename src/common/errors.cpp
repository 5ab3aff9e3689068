/*
 * Rethrows a stored exception to read its text: what() for std::exception, "unknown error" for
 * anything else, empty for null.
 */
#include "common/errors.h"

namespace appshell {

std::string errorText(const std::exception_ptr& error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

QString errorTextQ(const std::exception_ptr& error) { return QString::fromStdString(errorText(error)); }

}  // namespace appshell
