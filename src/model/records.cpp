/*
 * Keeps replaced frames alive for outside pointers by reference count: frameViewAnchor shares one
 * holder, made on first use, and replaceFrames parks the old frames there if needed.
 */
#include "model/records.h"

namespace vekanim {

std::shared_ptr<RetiredFrames> frameViewAnchor(VekData& data) {
    std::shared_ptr<RetiredFrames>& holder = data.frameViews.holder;
    if (!holder) holder = std::make_shared<RetiredFrames>();
    return holder;
}

void replaceFrames(VekData& data, std::vector<VekFrame> frames) {
    std::shared_ptr<RetiredFrames>& holder = data.frameViews.holder;
    // The data's own reference counts as 1, so more means an outside holder.
    if (holder && holder.use_count() > 1) holder->frames = std::move(data.frames);
    holder.reset();
    data.frames = std::move(frames);
}

}  // namespace vekanim
