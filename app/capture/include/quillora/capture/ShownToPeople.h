#pragma once
// Errors whose description is a finished sentence for people adopt this marker; the failure
// wording shows their text unchanged.
#include <optional>
#include <string>

namespace quillora::capture {

class ShownToPeople {
public:
    virtual ~ShownToPeople() = default;
    virtual std::optional<std::string> errorDescription() const = 0;
};

} // namespace quillora::capture
