#include "quillora/editorcontrols/SettingsDefaultsStore.h"

#include <QVariantList>
#include <QVariantMap>

namespace quillora::editorcontrols {

namespace {

QVariant toVariant(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return QVariant::fromValue<qlonglong>(v.get<long long>());
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    if (v.is_array()) {
        QVariantList list;
        for (const auto& e : v) list.push_back(toVariant(e));
        return list;
    }
    if (v.is_object()) {
        QVariantMap map;
        for (auto it = v.begin(); it != v.end(); ++it) map.insert(QString::fromStdString(it.key()), toVariant(it.value()));
        return map;
    }
    return {};
}

nlohmann::json fromVariant(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return v.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: return v.toDouble();
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& e : v.toList()) array.push_back(fromVariant(e));
        return array;
    }
    case QMetaType::QVariantMap: {
        nlohmann::json object = nlohmann::json::object();
        const auto map = v.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) object[it.key().toStdString()] = fromVariant(it.value());
        return object;
    }
    default: break;
    }
    // An INI file gives scalars back as text: read booleans and whole numbers back as such.
    const QString s = v.toString();
    if (s == QLatin1String("true")) return true;
    if (s == QLatin1String("false")) return false;
    bool ok = false;
    qlonglong i = s.toLongLong(&ok);
    if (ok) return i;
    double d = s.toDouble(&ok);
    if (ok) return d;
    return s.toStdString();
}

} // namespace

std::optional<nlohmann::json> SettingsDefaultsStore::value(const std::string& key) const {
    const QString k = QString::fromStdString(key);
    if (!settings_.contains(k)) return std::nullopt;
    return fromVariant(settings_.value(k));
}

void SettingsDefaultsStore::setValue(const std::string& key, const nlohmann::json& value) {
    settings_.setValue(QString::fromStdString(key), toVariant(value));
}

} // namespace quillora::editorcontrols
