#pragma once
// A stand-in for the desktop's file manager (the org.freedesktop.FileManager1 service) on a test's
// bus: it records what it is asked to show and answers, or, silent, never answers, as a hung file
// manager. Header only: the tests that use it link Qt's D-Bus module themselves.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>

#include <mutex>
#include <optional>
#include <vector>

namespace quillora::testing {

class FakeFileManager final : public QDBusVirtualObject {
public:
    enum class Answer { reply, never };
    explicit FakeFileManager(Answer answer = Answer::reply) : answer_(answer) {}
    // Serves on `bus` under the file manager's name and path; true when both could be taken.
    explicit FakeFileManager(QDBusConnection bus, Answer answer = Answer::reply) : answer_(answer) { serveOn(std::move(bus)); }
    ~FakeFileManager() override {
        if (!bus_) return;
        bus_->unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
        bus_->unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    }
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    bool serveOn(QDBusConnection bus) {
        bus_ = std::move(bus);
        registered = bus_->registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), this) &&
                     bus_->registerService(QStringLiteral("org.freedesktop.FileManager1"));
        return registered;
    }

    QString introspect(const QString&) const override {
        return QStringLiteral("<interface name=\"org.freedesktop.FileManager1\"><method name=\"ShowItems\">"
                              "<arg type=\"as\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/></method></interface>");
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QStringLiteral("org.freedesktop.FileManager1") || message.member() != QStringLiteral("ShowItems") ||
            message.arguments().isEmpty())
            return false;
        {
            std::lock_guard guard(lock_);
            shown_.push_back(message.arguments().first().toStringList());
        }
        if (answer_ == Answer::reply) connection.send(message.createReply());
        return true;
    }

    // What it was asked to show, one list of file URLs a call (it may answer on another thread).
    std::vector<QStringList> shown() const {
        std::lock_guard guard(lock_);
        return shown_;
    }
    int asked() const { return static_cast<int>(shown().size()); }

    bool registered = false;

private:
    Answer answer_;
    std::optional<QDBusConnection> bus_;
    mutable std::mutex lock_;
    std::vector<QStringList> shown_;
};

} // namespace quillora::testing
