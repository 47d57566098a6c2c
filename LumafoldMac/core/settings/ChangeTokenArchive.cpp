#include "settings/ChangeTokenArchive.h"

namespace {

const QByteArray header = QByteArrayLiteral("LFCT1:");

} // namespace

namespace ChangeTokenArchive {

QByteArray archive(const QByteArray &token)
{
    return header + token.toBase64();
}

std::optional<QByteArray> unarchive(const QVariant &stored)
{
    if (stored.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    const QByteArray bytes = stored.toByteArray();
    if (!bytes.startsWith(header))
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(bytes.mid(header.size()),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return std::nullopt;
    return decoded.decoded;
}

} // namespace ChangeTokenArchive
