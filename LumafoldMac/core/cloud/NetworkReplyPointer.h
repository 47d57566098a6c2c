#pragma once

#include <QNetworkReply>

#include <memory>

// Owns a reply for the coroutine awaiting it. A reply dropped early (its coroutine destroyed) is
// aborted and must not call back into the frame it came from, hence the disconnect first.
struct NetworkReplyDeleter
{
    void operator()(QNetworkReply *reply) const
    {
        reply->disconnect();
        reply->abort();
        reply->deleteLater();
    }
};

using NetworkReplyPointer = std::unique_ptr<QNetworkReply, NetworkReplyDeleter>;
