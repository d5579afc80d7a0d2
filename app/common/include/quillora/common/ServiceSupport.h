#pragma once
// Small building blocks shared by the neighbour-service headers: a change signal for published
// state that any number of observers may follow, and the call log of the recording test doubles.
#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QString>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillora::services {

// Published state tells its observers that it changed; they read the new value through the getter.
// A connection ends when its handle is destroyed, so an observer that goes away stops being called
// and the signal never calls into a dead object; the signal may die before its handles.
class ChangeSignal {
    using Observers = std::map<int, std::function<void()>>;

public:
    ChangeSignal() = default;
    // A copy would share the observers of the original; published state is never copied.
    ChangeSignal(const ChangeSignal&) = delete;
    ChangeSignal& operator=(const ChangeSignal&) = delete;

    class Connection {
    public:
        Connection() = default;
        Connection(std::weak_ptr<Observers> observers, int id) : observers_(std::move(observers)), id_(id) {}
        Connection(Connection&& other) noexcept : observers_(std::move(other.observers_)), id_(other.id_) {
            other.observers_.reset();
        }
        Connection& operator=(Connection&& other) noexcept {
            if (this != &other) {
                disconnect();
                observers_ = std::move(other.observers_);
                id_ = other.id_;
                other.observers_.reset();
            }
            return *this;
        }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        ~Connection() { disconnect(); }

        void disconnect() {
            if (auto observers = observers_.lock()) observers->erase(id_);
            observers_.reset();
        }

    private:
        std::weak_ptr<Observers> observers_;
        int id_ = 0;
    };

    [[nodiscard]] Connection connect(std::function<void()> observer) {
        const int id = nextId_++;
        observers_->emplace(id, std::move(observer));
        return Connection(observers_, id);
    }

    // Calls every observer connected now; an observer may connect or disconnect others meanwhile.
    void notify() const {
        const Observers current = *observers_;
        for (const auto& [id, observer] : current) {
            if (observers_->count(id) && observer) observer();
        }
    }

    std::size_t observerCount() const { return observers_->size(); }

private:
    std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
    int nextId_ = 1;
};

// How the recording doubles write one argument. Byte payloads and images are described by size
// only: a double must never copy secret or personal content into a test log.
inline std::string callText(const std::string& value) { return '"' + value + '"'; }
inline std::string callText(const char* value) { return callText(std::string(value)); }
inline std::string callText(const QString& value) { return callText(value.toStdString()); }
inline std::string callText(bool value) { return value ? "true" : "false"; }
inline std::string callText(const std::filesystem::path& value) { return callText(value.string()); }
inline std::string callText(const QByteArray& value) { return std::to_string(value.size()) + " bytes"; }
inline std::string callText(const QImage& value) {
    if (value.isNull()) return "null image";
    return "image " + std::to_string(value.width()) + "x" + std::to_string(value.height());
}
inline std::string callText(const QPointF& value) {
    return "(" + QString::number(value.x()).toStdString() + ", " + QString::number(value.y()).toStdString() + ")";
}
inline std::string callText(double value) { return QString::number(value).toStdString(); }
template <typename Integer>
    requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>)
std::string callText(Integer value) {
    return std::to_string(value);
}
template <typename T>
std::string callText(const std::optional<T>& value) {
    return value ? callText(*value) : std::string("none");
}

// The calls a recording double received, in order, each as "name(arg, arg)".
class CallLog {
public:
    template <typename... Args>
    void record(std::string_view name, const Args&... args) {
        std::string line(name);
        line += '(';
        bool first = true;
        ((line += (first ? "" : ", ") + callText(args), first = false), ...);
        line += ')';
        calls_.push_back(std::move(line));
    }

    const std::vector<std::string>& calls() const { return calls_; }
    void clear() { calls_.clear(); }

private:
    std::vector<std::string> calls_;
};

} // namespace quillora::services
