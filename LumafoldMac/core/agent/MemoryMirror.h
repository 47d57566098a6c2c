#pragma once

#include "agent/AgentDependencies.h"
#include "cloud/CloudError.h"

#include <QByteArray>
#include <QObject>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class AgentState;
class MemoryStore;
class Settings;

// The local copy of the user's transcripts: drains the Memory zone page by page into the segment
// store, stores the zone's position after each page, and deletes the records it used from the
// cloud. Publishes the segment count, when memory last arrived and what went wrong.
class MemoryMirror : public QObject
{
    Q_OBJECT

public:
    // Cloud deletions go in chunks of at most this many records.
    static constexpr qsizetype deletionChunkSize = 400;

    // A change read found its zone deleted on the server and saved it again.
    using ZoneRecreated = std::function<void(const CloudError &loss)>;

    // Opens the segment store and publishes its count, or why it cannot be opened (then nothing
    // is ever ingested in this run); reads the Memory zone's change token from settings.
    MemoryMirror(Settings &settings, AgentState &state, ZoneRecreated zoneRecreated, QObject *parent = nullptr);
    ~MemoryMirror() override;

    // Drains the zone. Never fails: a failure is published as the memory problem and logged, and
    // the next pass tries again. A requested stop ends it between pages.
    QCoro::Task<> ingest(PassDependencies pass, std::stop_token stop);

    // Another cloud: its zone is saved and probed again, and read from the beginning.
    void forgetCloud();

private:
    // Saves and deletes a MemoryDeletion record, so the cloud's schema knows the record type
    // before the phone needs it. Never fails; the outcome is logged.
    QCoro::Task<> probeSchema(PassDependencies pass);
    void storeToken();

    Settings &m_settings;
    AgentState &m_state;
    ZoneRecreated m_zoneRecreated;
    std::unique_ptr<MemoryStore> m_store;
    std::optional<QByteArray> m_token;
    bool m_isZoneReady = false;
};
