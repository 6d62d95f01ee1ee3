// A reader that reads ahead of the one it serves: the frames read ahead are held, in order, and
// handed over first, so that something can look at the first frames of a pipe before they stream
// (the auto strength) and none of them is lost.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include "kelvo/streams/frame_io.h"

namespace kelvo::pipeline {

class read_ahead_reader : public streams::frame_reader {
public:
    explicit read_ahead_reader(streams::frame_reader& inner) : inner_(inner) {}

    // Reads one more frame ahead: false at the end of the input. Throws as the reader does.
    bool read_ahead();
    // The frames held, the next to be handed over first.
    std::size_t held() const { return held_.size(); }
    const streams::frame_samples& held_frame(std::size_t i) const { return *held_[i]; }

    streams::frame_size size() const override { return inner_.size(); }
    std::size_t frame_bytes() const override { return inner_.frame_bytes(); }
    std::string stream_header() const override { return inner_.stream_header(); }
    const streams::row_codec& codec() const override { return inner_.codec(); }
    bool read(std::unique_ptr<streams::frame_samples>& into) override;
    std::int64_t frames_read() const override
    {
        return inner_.frames_read() - static_cast<std::int64_t>(held_.size());
    }
    void check_input() override { inner_.check_input(); }
    std::optional<std::int64_t> frame_count() const override { return inner_.frame_count(); }
    std::unique_ptr<streams::frame_sampler> sampler() override { return inner_.sampler(); }

private:
    streams::frame_reader& inner_;
    std::deque<std::unique_ptr<streams::frame_samples>> held_;
    bool ended_ = false;
};

} // namespace kelvo::pipeline
