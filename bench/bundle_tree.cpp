/*
 * Writes a deterministic tree of files to pack in benchmarks: each file is mostly random words
 * with a repeated code-like text tail, spread over 30 top folders with 7 subfolders each.
 */
#include "bundle_tree.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

namespace appshell::bench {

qint64 writeBundleLikeTree(const QString& folder, int files)
{
    // A fixed seed, so the same file count always gives the same bytes.
    QRandomGenerator random(42);
    qint64 total = 0;
    for (int i = 0; i < files; ++i) {
        const QString dir = folder + QStringLiteral("/dir%1/sub%2").arg(i % 30).arg(i % 7);
        QDir().mkpath(dir);
        const int size = 2048 + int(random.bounded(16384));
        QByteArray bytes(size, Qt::Uninitialized);
        const int randomPart = size * 9 / 10;
        // Fills whole 32-bit words up to 90% of the size; the loop below fills the rest byte by
        // byte with the repeating text.
        random.fillRange(reinterpret_cast<quint32*>(bytes.data()), randomPart / 4);
        for (int j = randomPart / 4 * 4; j < size; ++j)
            bytes[j] = "function f(a){return a+1}\n"[j % 26];
        QFile file(dir + QStringLiteral("/file%1.bin").arg(i));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        total += size;
    }
    return total;
}

}  // namespace appshell::bench
