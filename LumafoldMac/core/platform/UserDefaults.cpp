#include "platform/UserDefaults.h"

using namespace Qt::StringLiterals;

namespace UserDefaults {

std::unique_ptr<QSettings> open()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, u"Lumafold"_s,
                                       u"LumafoldMac"_s);
}

bool boolValue(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // The native format on Linux hands booleans back as the strings "true" / "false".
    if (value.typeId() == QMetaType::QString)
        return value.toString() == u"true"_s;
    return false;
}

std::optional<QByteArray> dataValue(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    if (value.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return value.toByteArray();
}

QStringList stringArray(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList();
    // A one-element list comes back from the ini format as a plain string.
    if (value.typeId() == QMetaType::QString)
        return {value.toString()};
    if (value.typeId() == QMetaType::QVariantList) {
        QStringList list;
        for (const QVariant &item : value.toList()) {
            if (item.typeId() != QMetaType::QString)
                return {};
            list << item.toString();
        }
        return list;
    }
    return {};
}

} // namespace UserDefaults
