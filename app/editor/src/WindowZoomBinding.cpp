#include "quillora/editor/WindowZoomBinding.h"

#include <algorithm>

namespace quillora::editor {

namespace {
bool assign(double& field, double value) {
    if (field == value) return false;
    field = value;
    return true;
}
} // namespace

void WindowZoomBinding::setMagnification(double value) {
    if (assign(magnification_, value) && onChange) onChange();
}
void WindowZoomBinding::setMinMagnification(double value) {
    if (assign(minMagnification_, value) && onChange) onChange();
}
void WindowZoomBinding::setMaxMagnification(double value) {
    if (assign(maxMagnification_, value) && onChange) onChange();
}

void WindowZoomBinding::zoomIn() {
    send({ZoomAction::ToMagnification{
        steppedMagnification(ZoomDirection::zoomIn, magnification_, minMagnification_, maxMagnification_)}});
}

void WindowZoomBinding::zoomOut() {
    send({ZoomAction::ToMagnification{
        steppedMagnification(ZoomDirection::zoomOut, magnification_, minMagnification_, maxMagnification_)}});
}

void WindowZoomBinding::zoomToPercent(double percent) {
    send({ZoomAction::ToMagnification{std::clamp(percent / 100, minMagnification_, maxMagnification_)}});
}

void WindowZoomBinding::action(Action action) {
    switch (action) {
    case Action::fit: send({ZoomAction::Fit{}}); break;
    }
}

} // namespace quillora::editor
