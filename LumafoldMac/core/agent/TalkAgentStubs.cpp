#include "agent/TalkAgent.h"

// Placeholders until the loop, intake, runs, projects and ingest are built.
QCoro::Task<QList<CloudRecord>> TalkAgent::fetchPendingRequests() { co_return QList<CloudRecord>{}; }
QCoro::Task<> TalkAgent::handleRequest(CloudRecord) { co_return; }
QCoro::Task<> TalkAgent::writeReply(QString, CloudRecord, QString) { co_return; }
QCoro::Task<> TalkAgent::finishRequest(CloudRecord, TalkSchema::RequestStatus, std::optional<QString>) { co_return; }
QCoro::Task<> TalkAgent::runAgent(CloudRecord, Project, QString, Activity) { co_return; }
QCoro::Task<> TalkAgent::ingestMemory() { co_return; }
QCoro::Task<> TalkAgent::probeMemorySchema() { co_return; }
