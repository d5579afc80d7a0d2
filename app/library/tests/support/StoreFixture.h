#pragma once
#include "LibraryTestSupport.h"
#include "quillora/library/ImageStore.h"
#include "quillora/platform/Settings.h"

#include <gtest/gtest.h>
#include <memory>

namespace quillora::library::testing {

// A store over its own folders, settings file and trash, so tests can run side by side.
class StoreFixture : public ::testing::Test {
protected:
    QTemporaryDir root;
    QString images = root.path() + "/home/.quillora/images";
    QString recordings = root.path() + "/home/.quillora/recordings";
    QString editable = root.path() + "/home/.quillora/editable";
    QString trash = root.path() + "/home/.local/share/Trash";
    QString downloads = root.path() + "/home/Downloads";
    std::unique_ptr<platform::Settings> settings =
        std::make_unique<platform::Settings>(root.path() + "/settings.ini");
    QList<Alert> alerts;
    int alertAnswer = 0;
    // The store's own message box, kept for tests that answer the real dialog.
    std::function<int(const Alert&)> standardAlert;

    void SetUp() override { QDir().mkpath(images); }

    std::unique_ptr<ImageStore> makeStore() {
        ImageStore::Options options;
        options.imagesDir = images;
        options.recordingsRoot = recordings;
        options.editableDocumentsRoot = editable;
        options.settings = settings.get();
        options.homeTrash = trash;
        auto store = std::make_unique<ImageStore>(options);
        standardAlert = store->presentAlert;
        store->presentAlert = [this](const Alert& alert) {
            alerts.append(alert);
            return alertAnswer;
        };
        store->downloadsFolder = [this]() -> std::optional<QString> {
            QDir().mkpath(downloads);
            return downloads;
        };
        return store;
    }

    QString at(const QString& name) const { return images + "/" + name; }

    // A capture file with a given modification time.
    void capture(const QString& name, double modified, QColor color = Qt::red) {
        writeImage(at(name), 8, 6, color);
        setModified(at(name), modified);
    }

    static QStringList ids(const QList<ImageEntry>& entries) {
        QStringList out;
        for (const auto& e : entries) out.append(e.id);
        return out;
    }
};

} // namespace quillora::library::testing
