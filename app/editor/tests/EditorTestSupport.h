#pragma once
// Answers the windows' questions in tests and keeps what they told the user.
#include "quillora/editor/EditorDialogs.h"

#include <QColor>
#include <QFileInfo>
#include <QDir>
#include <QImage>
#include <deque>
#include <vector>

namespace quillora::editor::testing {

class ScriptedDialogs final : public EditorDialogs {
public:
    std::vector<AlertRequest> alerts;
    std::deque<int> answers; // button indexes, in order; 0 when none is left
    std::optional<std::filesystem::path> imageChoice;
    std::optional<std::filesystem::path> saveChoice;

    int alert(QWidget*, const AlertRequest& request) override {
        alerts.push_back(request);
        if (answers.empty()) return 0;
        int a = answers.front();
        answers.pop_front();
        return a;
    }
    std::optional<std::filesystem::path> chooseImage(QWidget*) override { return imageChoice; }
    std::optional<std::filesystem::path> chooseSaveLocation(QWidget*, const QString&) override { return saveChoice; }
};

inline QString writeCapture(const QString& path, int w, int h, QColor color) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    image.save(path, "PNG");
    return path;
}

} // namespace quillora::editor::testing
