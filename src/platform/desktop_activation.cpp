/*
 * Moves an Activation between a launch's environment and the platform-data map sent over the bus.
 * The same two keys are used both ways, so a token left empty is omitted when sending and reads
 * back as empty.
 */
#include "platform/desktop_activation.h"

namespace appshell {

namespace {
const QString kActivationToken = QStringLiteral("activation-token");
const QString kStartupId = QStringLiteral("desktop-startup-id");
}  // namespace

Activation Activation::fromEnvironment(QStringList uris)
{
    return Activation {std::move(uris), qEnvironmentVariable("XDG_ACTIVATION_TOKEN"),
                       qEnvironmentVariable("DESKTOP_STARTUP_ID")};
}

QVariantMap Activation::platformData() const
{
    QVariantMap data;
    if (!activationToken.isEmpty())
        data.insert(kActivationToken, activationToken);
    if (!startupId.isEmpty())
        data.insert(kStartupId, startupId);
    return data;
}

Activation Activation::fromPlatformData(QStringList uris, const QVariantMap& data)
{
    // Values of another type than text are ignored: the sender is another program.
    const auto text = [&data](const QString& key) {
        const QVariant value = data.value(key);
        // A key that is missing or holds a non-text value yields an empty token.
        return value.typeId() == QMetaType::QString ? value.toString() : QString();
    };
    return Activation {std::move(uris), text(kActivationToken), text(kStartupId)};
}

}  // namespace appshell
