/*
 * Builds a zip archive entirely in memory with libzip. An empty buffer source is opened as the
 * archive, and each entry is added as a directory or as a file from its own copy of the content.
 * Closing the archive writes it into the buffer, whose bytes are then read back into a QByteArray.
 */
#include "support/zip_builder.h"

#include <stdexcept>
#include <zip.h>

namespace appshell::test {

QByteArray buildZip(const std::vector<ZipEntry>& entries, ZipCompression compression)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
    if (!archive)
        throw std::runtime_error(zip_error_strerror(&error));
    // zip_source_keep holds an extra reference so the buffer outlives zip_close, which releases
    // the archive's own reference. zip_source_free at the end drops this one.
    zip_source_keep(buffer);
    for (const ZipEntry& entry : entries) {
        const QByteArray name = entry.name.toUtf8();
        zip_int64_t index;
        if (entry.name.endsWith(u'/')) {
            index = zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            // libzip reads the data when the archive is closed: give it its own copy. It does not
            // take (or free) a buffer for an empty entry, so an empty one gets none.
            const size_t size = size_t(entry.content.size());
            void* copy = size ? malloc(size) : nullptr;
            if (size)
                memcpy(copy, entry.content.constData(), size);
            // The last argument tells libzip to free the buffer, so the malloc'd copy belongs to
            // the source from here on.
            zip_source_t* data = zip_source_buffer(archive, copy, zip_uint64_t(size), size ? 1 : 0);
            // ZIP_FL_OVERWRITE lets a later entry with the same name replace an earlier one
            // instead of failing.
            index = zip_file_add(archive, name.constData(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index >= 0)
                zip_set_file_compression(archive, zip_uint64_t(index),
                                         compression == ZipCompression::store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
        }
        // A negative index from either add call is reported with libzip's message for the archive.
        if (index < 0)
            throw std::runtime_error(zip_strerror(archive));
    }
    if (zip_close(archive) != 0)
        throw std::runtime_error(zip_strerror(archive));
    QByteArray out;
    zip_stat_t stat;
    if (zip_source_stat(buffer, &stat) != 0 || zip_source_open(buffer) != 0)
        throw std::runtime_error("cannot read the built archive");
    // The size comes from the buffer's stat after close, and one read fills the whole array.
    out.resize(qsizetype(stat.size));
    zip_source_read(buffer, out.data(), stat.size);
    zip_source_close(buffer);
    zip_source_free(buffer);
    return out;
}

}  // namespace appshell::test
