// An animation file: reads a VEK file into a VekData, finds and loads its
// palette, renders the frames, and writes the animation back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "model/records.h"
#include "render/frame_buffer.h"

namespace vekanim {

class VekF {
public:
    VekF();
    virtual ~VekF();

    VekF(const VekF&) = delete;
    VekF& operator=(const VekF&) = delete;

    // 1 when the stream begins with the magic "FKEV", else 0; the stream is
    // left at offset 0 with its error state cleared.
    int hasMagic(std::istream& stream);

    // Reads `file_name` into the data of this object, refilling it in place,
    // and renders its frames. Returns the data, or null when the file does not
    // open or no image results. A load that throws leaves the data as it was.
    std::shared_ptr<VekData> load(std::string file_name, std::int32_t color_profile, std::string io_pal);

    // Writes the data as a VEK file and its palette beside the reference
    // made relative to `project_root`.
    void save(std::string file_name, std::string project_root, std::string palette_path);

    std::shared_ptr<VekData> data() const { return animData; }

    // Copies of the images rendered by the last load that opened its file.
    std::vector<VekFrameBufferObject> getFrameBuffer() const;

    // The palette file for `pal_ref`: searched in the directory of `vek_path`
    // and then each enclosing directory; canonical, or empty when none exists.
    static std::filesystem::path resolvePalPath(const std::filesystem::path& vek_path,
                                                const std::filesystem::path& pal_ref);

private:
    std::vector<VekFrameBufferObject> frameBuffers;
    std::shared_ptr<VekData> animData;
    std::int32_t colorProfile = 0;
    bool shadowMode = false;
};

}  // namespace vekanim
