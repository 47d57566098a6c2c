#include "memory/MemoryStore.h"

using namespace Qt::StringLiterals;

// Placeholder until the store is built.
MemoryStore::StoreError::StoreError(const QString &message)
    : Error(u"LumafoldMac.MemoryStore.StoreError"_s, 0, u"记忆数据库出错："_s + message)
    , m_message(message)
{
}

MemoryStore::MemoryStore()
{
    throw StoreError(u"无法打开"_s);
}

MemoryStore::~MemoryStore() = default;

void MemoryStore::apply(const QList<Segment> &, const QStringList &)
{
    throw StoreError(u"无法打开"_s);
}

qint64 MemoryStore::count() const
{
    return 0;
}
