/*
 * Decodes a FLAC file from end to end without keeping any audio, so that the length stated in its
 * header can be compared with what decoding delivers. Built without FLAC support, it has no answer
 * for any file.
 */
#include "tools/render/FlacInput.h"

#if JUCE_USE_FLAC
#include <FLAC/stream_decoder.h>
#endif

namespace FlacInput
{
#if JUCE_USE_FLAC
namespace
{
FLAC__StreamDecoderWriteStatus countBlock(const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const[], void* frames)
{
    // A block size counts samples per channel, so a stereo block of 4096 adds 4096, not 8192.
    static_cast<Frames*>(frames)->decoded += frame->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void readHeader(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* frames)
{
    if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO)
        static_cast<Frames*>(frames)->stated = (juce::int64) metadata->data.stream_info.total_samples;
}

// A damaged frame is skipped, as the framework's reader skips it.
void ignoreError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}
} // namespace

std::optional<Frames> countFrames(const juce::File& file)
{
    auto* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr)
        return std::nullopt;
    Frames frames;
    std::optional<Frames> result;
    // The final state is tested as well, so that a decoder which stopped anywhere but at the end
    // of the stream yields no counts.
    if (FLAC__stream_decoder_init_file(decoder, file.getFullPathName().toRawUTF8(), countBlock, readHeader, ignoreError, &frames) ==
            FLAC__STREAM_DECODER_INIT_STATUS_OK &&
        FLAC__stream_decoder_process_until_end_of_stream(decoder) &&
        FLAC__stream_decoder_get_state(decoder) == FLAC__STREAM_DECODER_END_OF_STREAM)
        result = frames;
    FLAC__stream_decoder_delete(decoder);
    return result;
}
#else
std::optional<Frames> countFrames(const juce::File&)
{
    return std::nullopt;
}
#endif
} // namespace FlacInput
