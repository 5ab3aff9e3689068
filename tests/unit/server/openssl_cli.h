// Encrypts test data with the openssl command line tool, an implementation independent of ours.
#pragma once

#include <QByteArray>
#include <QString>

namespace appshell::test {

// `openssl enc -aes-<bits>-ctr -K <key> -iv <iv>` over `plain`; fails the test when openssl
// cannot be run.
QByteArray opensslCtrEncrypt(const QByteArray& plain, const QByteArray& key, const QByteArray& iv);

}  // namespace appshell::test
