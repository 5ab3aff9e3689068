// AES-256-CBC for the shell's own data at rest (log files, stored documents). The key and IV
// are derived at run time from the build's passphrase and never written anywhere.
#pragma once

#include "common/json.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <atomic>

namespace appshell {

class CryptoService {
public:
    explicit CryptoService(QString passphrase);

    // Derives the key and IV once; logs "Initializing..." on every call.
    void init();
    bool isInitialized() const { return m_initialized; }

    QString encryptString(const QString& text) const;
    QString decryptString(const QString& base64) const;
    QString encryptJson(const Json& value) const;
    Json decryptJson(const QString& base64) const;

    // The byte-level forms of the above, for callers that hold UTF-8 already.
    QByteArray encryptBytes(const QByteArray& plain) const;   // -> Base64
    QByteArray decryptBytes(const QByteArray& base64) const;  // -> plain bytes (not UTF-8 checked)

private:
    void requireInitialized() const;

    QString m_passphrase;
    // Set after the key: a log writer thread may check it while start-up initialises.
    std::atomic_bool m_initialized = false;
    std::array<unsigned char, 32> m_key {};
    std::array<unsigned char, 16> m_iv {};
};

}  // namespace appshell
