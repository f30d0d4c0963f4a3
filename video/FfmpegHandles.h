// Owning handles for FFmpeg's objects: each is freed by its own function when the handle goes, on every path.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace quorvex::video {

struct CloseFormat {
    void operator()(AVFormatContext *p) const { avformat_close_input(&p); }
};
struct FreeCodec {
    void operator()(AVCodecContext *p) const { avcodec_free_context(&p); }
};
struct FreeFrame {
    void operator()(AVFrame *p) const { av_frame_free(&p); }
};
struct FreePacket {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FreeScaler {
    void operator()(SwsContext *p) const { sws_freeContext(p); }
};
// A reading context of our own, and the buffer FFmpeg may have replaced meanwhile.
struct FreeIo {
    void operator()(AVIOContext *p) const
    {
        av_freep(&p->buffer);
        avio_context_free(&p);
    }
};

using FormatHandle = std::unique_ptr<AVFormatContext, CloseFormat>;
using CodecHandle = std::unique_ptr<AVCodecContext, FreeCodec>;
using FrameHandle = std::unique_ptr<AVFrame, FreeFrame>;
using PacketHandle = std::unique_ptr<AVPacket, FreePacket>;
using ScalerHandle = std::unique_ptr<SwsContext, FreeScaler>;
using IoHandle = std::unique_ptr<AVIOContext, FreeIo>;

}  // namespace quorvex::video
