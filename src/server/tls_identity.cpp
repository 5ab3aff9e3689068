/*
 * Builds and stores a self-signed RSA server certificate with OpenSSL, holding each OpenSSL object
 * in a unique_ptr whose deleter is the matching free function. generate creates the key, fills and
 * signs the certificate, then exports both as PEM and derives the SPKI pin. loadOrCreate keeps
 * existing files only when both parse and the key matches the certificate; otherwise it generates
 * and writes a new pair. OpenSSL failures end in fail, which throws AppError.
 */
#include "server/tls_identity.h"

#include "common/errors.h"
#include "common/file_util.h"

#include <QDir>
#include <QFile>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace appshell {

namespace {

// Turns a free function given as a template argument into a stateless deleter, so the pointers
// below carry no deleter state.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const
    {
        Free(p);
    }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Marked noreturn, so callers go straight on after a failed check without an else branch.
[[noreturn]] void fail(const char* what) { throw AppError(QStringLiteral("TLS identity: ") + QLatin1StringView(what)); }

QByteArray bioBytes(BIO* bio)
{
    // Copies the memory BIO's contents; the BIO keeps owning its buffer and frees it with itself.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, size);
}

X509Ptr readCertificate(const QByteArray& pem)
{
    // The PEM size is narrowed to int for OpenSSL; text that does not parse yields a null pointer,
    // not an exception.
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr readKey(const QByteArray& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

void addExtension(X509* cert, int nid, const char* value)
{
    // The certificate is both issuer and subject, as it signs itself; the "hash" subject key
    // identifier reads its public key, so the key must be set before addExtension is called.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
        fail("cannot add certificate extension");
}

}  // namespace

QSslCertificate TlsIdentity::certificate() const { return QSslCertificate(certificatePem, QSsl::Pem); }

// Parsed as RSA, the key type generate produces.
QSslKey TlsIdentity::privateKey() const { return QSslKey(privateKeyPem, QSsl::Rsa, QSsl::Pem); }

TlsIdentity TlsIdentity::generate()
{
    KeyPtr key(EVP_RSA_gen(2048));
    if (!key)
        fail("cannot generate RSA key");
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
        fail("cannot create certificate");

    // A random positive 159-bit serial, so that two installations never share one.
    unsigned char serial[20];
    if (RAND_bytes(serial, sizeof serial) != 1)
        fail("no random bytes");
    // Clearing the top bit keeps the big-endian number positive, so its DER integer fits in 20
    // bytes without a sign byte.
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, Deleter<BN_free>> serialNumber(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!serialNumber || !BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert.get())))
        fail("cannot set serial number");

    // 100 × 365.25 days; notBefore is set to now and notAfter to now plus this many days.
    constexpr int kDaysIn100Years = 36525;
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0)
        || !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kDaysIn100Years, 0, nullptr))
        fail("cannot set validity");

    X509_NAME* name = X509_get_subject_name(cert.get());
    // Length -1 makes OpenSSL measure the string; the same name is then set as the issuer.
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0)
            != 1
        || X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
        fail("cannot set names");

    addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), NID_subject_key_identifier, "hash");
    addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");

    // Signed last, because the signature covers the names, key and extensions set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        fail("cannot sign certificate");

    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    // A null cipher writes the key unencrypted, in PKCS#8 PEM form.
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1
        || PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("cannot encode PEM");

    TlsIdentity identity;
    identity.certificatePem = bioBytes(certBio.get());
    identity.privateKeyPem = bioBytes(keyBio.get());
    identity.spkiPin = spkiPinOf(identity.certificatePem);
    return identity;
}

QString TlsIdentity::spkiPinOf(const QByteArray& certificatePem)
{
    X509Ptr cert = readCertificate(certificatePem);
    if (!cert)
        fail("unreadable certificate");
    unsigned char* der = nullptr;
    // With a null output pointer OpenSSL allocates the DER buffer itself; it is released with
    // OPENSSL_free once hashed.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
    if (length <= 0)
        fail("cannot encode public key");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, size_t(length), digest);
    OPENSSL_free(der);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), sizeof digest).toBase64());
}

TlsIdentity TlsIdentity::loadOrCreate(const QString& folder)
{
    const QString certPath = QDir(folder).filePath(QLatin1StringView(certificateFileName));
    const QString keyPath = QDir(folder).filePath(QLatin1StringView(privateKeyFileName));
    // Both files must exist; if only one does, a new pair is generated and both are overwritten.
    if (QFile::exists(certPath) && QFile::exists(keyPath)) {
        TlsIdentity identity;
        identity.certificatePem = readFile(certPath);
        identity.privateKeyPem = readFile(keyPath);
        X509Ptr cert = readCertificate(identity.certificatePem);
        KeyPtr key = readKey(identity.privateKeyPem);
        // A pair that does not belong together would fail every handshake; make a new one.
        if (cert && key && X509_check_private_key(cert.get(), key.get()) == 1) {
            identity.spkiPin = spkiPinOf(identity.certificatePem);
            return identity;
        }
    }
    if (!QDir().mkpath(folder))
        throw IoError(QStringLiteral("Cannot create ") + folder);
    TlsIdentity identity = generate();
    // Key first: a certificate on disk always has its key beside it.
    writeFileAtomic(keyPath, identity.privateKeyPem);
    // A replaced key file keeps the mode of the old one; the key must be readable by us alone.
    QFile::setPermissions(keyPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // A failure between the two writes leaves a key without its certificate, which the next call
    // treats as missing and regenerates.
    writeFileAtomic(certPath, identity.certificatePem);
    return identity;
}

}  // namespace appshell
