#pragma once
// The one update state of the process as the shell sees it: the policies' state, with a change
// notice only when a field really changes.
#include "updates/services/UpdatesServices.h"

#include <quillora/policies/UpdateNotifierCore.h>

namespace quillora::updates {

class AppUpdateState final : public UpdateState {
public:
    AppUpdateState() {
        state_.onChange = [this] { changed.notify(); };
    }
    std::optional<Update> visibleUpdate() const override { return convert(state_.visibleUpdate()); }
    std::optional<Update> pendingUpdate() const override { return convert(state_.pendingUpdate()); }
    std::optional<Update> readyUpdate() const override { return convert(state_.readyUpdate()); }
    policies::UpdateState& state() { return state_; }

private:
    static std::optional<Update> convert(const std::optional<policies::PendingUpdate>& u) {
        if (!u) return std::nullopt;
        return Update{QString::fromStdString(u->version), u->summary ? QString::fromStdString(*u->summary) : QString()};
    }
    policies::UpdateState state_;
};

} // namespace quillora::updates
