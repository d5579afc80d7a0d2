#pragma once
// X11 has no clipboard change counter; this one counts every change of the general clipboard that
// Qt reports (our own writes and other programs taking it), so a copy request can tell whether
// anything else was copied while it was preparing.
#include <QObject>

namespace quillora::library {

class ClipboardChangeCount : public QObject {
    Q_OBJECT
public:
    static ClipboardChangeCount& shared();
    long long value() const { return value_; }

private:
    ClipboardChangeCount();
    long long value_ = 0;
};

} // namespace quillora::library
