/*
 * Shows a dialog that reports why start-up failed, and ends the application once the user closes
 * it.
 */
#include "ui/startup_failure.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace appshell {

void showStartupFailure(const QString& reason)
{
    auto* box = new QMessageBox(QMessageBox::Critical, QCoreApplication::applicationName(),
                                QStringLiteral("The application could not start."), QMessageBox::Close);
    box->setInformativeText(reason);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The finished signal fires however the box is closed, and the event loop then ends with exit
    // code 1.
    QObject::connect(box, &QMessageBox::finished, QCoreApplication::instance(), [] { QCoreApplication::exit(1); });
    box->show();
}

}  // namespace appshell
