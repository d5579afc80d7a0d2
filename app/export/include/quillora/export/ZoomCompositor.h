#pragma once
// Composes every frame of a rendered export on 4:2:0 pictures: the zoom of the recording's edits at
// the frame's source time (a bilinear crop-and-scale about the focus), then, with a backdrop, the
// picture placed as a rounded card over the painted canvas. The canvas and mask are converted to
// 4:2:0 once per backdrop and source size.
#include "quillora/media/MovieEditing.h"
#include "quillora/recordingcore/ExportPlan.h"
#include "quillora/recordingcore/VideoBackdrop.h"
#include "quillora/recordingcore/ZoomSegment.h"
#include "quillora/recordingcore/ZoomState.h"

#include <optional>
#include <vector>

namespace quillora::exporting {

class ZoomCompositor {
public:
    struct RenderSpec {
        std::vector<recordingcore::ZoomSegment> segments; // source time; empty: no zoom
        recordingcore::TimeMap timeMap;
        int renderWidth = 0;
        int renderHeight = 0;
        std::optional<recordingcore::VideoBackdrop> backdrop;
    };

    explicit ZoomCompositor(RenderSpec spec);

    // `out` must be allocated at the render size. `sourceSeconds` is the source time of the frame.
    void compose(const media::YuvPicture& source, media::YuvPicture& out, double sourceSeconds);
    // The zoom alone, frame size unchanged (the hybrid path).
    static void zoom(const media::YuvPicture& source, media::YuvPicture& out, const recordingcore::ZoomState& state);

    const RenderSpec& spec() const { return spec_; }
    int backdropRenders() const { return backdropRenders_; }

private:
    struct BackdropPictures {
        int sourceWidth = 0, sourceHeight = 0;
        recordingcore::VideoBackdrop::Layout layout;
        media::YuvPicture background;
        std::vector<std::uint8_t> maskY, maskC; // 0…255 per luma and per chroma sample
        bool valid = false;
    };
    const BackdropPictures& backdropPictures(int sourceWidth, int sourceHeight);

    RenderSpec spec_;
    BackdropPictures cache_;
    int backdropRenders_ = 0;
};

// Fills `out` with the source picture scaled into the destination rectangle [dx0,dx1)×[dy0,dy1)
// (luma pixels, y down) so that the source rectangle (sx, sy, sw, sh) (luma pixels, y down) covers it.
void scaleInto(const media::YuvPicture& source, double sx, double sy, double sw, double sh, media::YuvPicture& out,
               int dx0, int dy0, int dx1, int dy1);

} // namespace quillora::exporting
