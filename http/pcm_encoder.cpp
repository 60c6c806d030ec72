/*
 * Picks the encoder class for a form, giving null where there is none.
 */
#include "http/pcm_encoder.h"

#include "http/flac_encoder.h"
#include "http/l16_encoder.h"

std::unique_ptr<IPcmEncoder> NewPcmEncoder(const StreamForm& form) {
    switch (form.format) {
        case StreamFormat::Flac: {
            auto flac = std::make_unique<CFlacEncoder>(form.rate);
            // The constructor reports a libFLAC refusal only through Ready, so it is checked
            // before handing over.
            if (!flac->Ready()) {
                return nullptr;
            }
            return flac;
        }
        case StreamFormat::L16:
            return std::make_unique<CL16Encoder>(form.rate);
        case StreamFormat::Wav:
            break;
    }
    return nullptr;
}
