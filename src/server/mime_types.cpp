/*
 * Picks a content type from a path's extension, meaning the text after the final dot of the last
 * '/'-separated segment, lower-cased. The extension is looked up in a fixed table, and a missing
 * dot or an unknown extension gives application/octet-stream. Of the text types, html, css, js and
 * json carry charset=utf-8; txt, csv, md and xml carry none.
 */
#include "server/mime_types.h"

#include <QHash>
#include <QString>

namespace appshell {

namespace {
// Built once, on the first call, as a function-local static; its views point at string literals,
// so the returned views stay valid for the program's life.
const QHash<QString, QByteArrayView>& typeTable()
{
    static const QHash<QString, QByteArrayView> table = {
        {QStringLiteral("mp4"), "video/mp4"},
        {QStringLiteral("m4s"), "video/mp4"},
        {QStringLiteral("webm"), "video/webm"},
        {QStringLiteral("mov"), "video/quicktime"},
        {QStringLiteral("avi"), "video/x-msvideo"},
        {QStringLiteral("mkv"), "video/x-matroska"},
        {QStringLiteral("ts"), "video/mp2t"},
        {QStringLiteral("mp3"), "audio/mpeg"},
        {QStringLiteral("wav"), "audio/wav"},
        {QStringLiteral("ogg"), "audio/ogg"},
        {QStringLiteral("m4a"), "audio/mp4"},
        {QStringLiteral("jpg"), "image/jpeg"},
        {QStringLiteral("jpeg"), "image/jpeg"},
        {QStringLiteral("png"), "image/png"},
        {QStringLiteral("gif"), "image/gif"},
        {QStringLiteral("webp"), "image/webp"},
        {QStringLiteral("svg"), "image/svg+xml"},
        {QStringLiteral("ico"), "image/x-icon"},
        {QStringLiteral("pdf"), "application/pdf"},
        {QStringLiteral("doc"), "application/msword"},
        {QStringLiteral("docx"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {QStringLiteral("xls"), "application/vnd.ms-excel"},
        {QStringLiteral("xlsx"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {QStringLiteral("ppt"), "application/vnd.ms-powerpoint"},
        {QStringLiteral("pptx"), "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {QStringLiteral("html"), "text/html; charset=utf-8"},
        {QStringLiteral("htm"), "text/html; charset=utf-8"},
        {QStringLiteral("css"), "text/css; charset=utf-8"},
        {QStringLiteral("js"), "application/javascript; charset=utf-8"},
        {QStringLiteral("mjs"), "application/javascript; charset=utf-8"},
        {QStringLiteral("json"), "application/json; charset=utf-8"},
        {QStringLiteral("map"), "application/json"},
        {QStringLiteral("xml"), "application/xml"},
        {QStringLiteral("woff"), "font/woff"},
        {QStringLiteral("woff2"), "font/woff2"},
        {QStringLiteral("ttf"), "font/ttf"},
        {QStringLiteral("otf"), "font/otf"},
        {QStringLiteral("eot"), "application/vnd.ms-fontobject"},
        {QStringLiteral("zip"), "application/zip"},
        {QStringLiteral("tar"), "application/x-tar"},
        {QStringLiteral("gz"), "application/gzip"},
        {QStringLiteral("txt"), "text/plain"},
        {QStringLiteral("csv"), "text/csv"},
        {QStringLiteral("md"), "text/markdown"},
    };
    return table;
}
}  // namespace

QByteArrayView mimeTypeFor(QStringView path)
{
    // With no '/', lastIndexOf gives -1 and the whole path is the file name; only '/' separates
    // folders, not '\'.
    const QStringView fileName = path.mid(path.lastIndexOf(u'/') + 1);
    const qsizetype dot = fileName.lastIndexOf(u'.');
    // "dir.d/file" gives octet-stream: its dot lies in a folder name, not in the file name.
    if (dot < 0)
        return "application/octet-stream";
    // "photos/A.TAR.GZ" gives "gz", hence application/gzip. A trailing dot gives an empty
    // extension and octet-stream; ".bashrc" gives "bashrc".
    const QString extension = fileName.mid(dot + 1).toString().toLower();
    return typeTable().value(extension, "application/octet-stream");
}

}  // namespace appshell
