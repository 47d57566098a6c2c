#pragma once

#include <QByteArray>
#include <QVariant>

#include <optional>

// The stored form of a server change token: the opaque token bytes behind a small tagged header,
// so that a settings value that is not one of ours is read as "no token" instead of being handed
// back to the service.
namespace ChangeTokenArchive {

QByteArray archive(const QByteArray &token);
std::optional<QByteArray> unarchive(const QVariant &stored);

} // namespace ChangeTokenArchive
