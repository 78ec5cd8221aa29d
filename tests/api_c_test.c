/* The public header compiled as C99 (with -pedantic) and the shared library
 * linked from C: a round trip through the one-shot and the streaming
 * interface, a refused stream and the library's version. Exit status 0
 * when all checks hold. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vozidu/vozidu.h>

static int failures = 0;

/* A failed check is counted and the run goes on, so one run can name several failures; main turns
   the count into the exit status. */
static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "failed: %s\n", what);
        failures++;
    }
}

int main(void) {
    enum { SIZE = 20000 };
    static unsigned char data[SIZE];
    static unsigned char back[SIZE];
    unsigned state = 12345u;
    for (size_t i = 0; i < SIZE; i++) { /* text-like runs with some noise */
        state = state * 1103515245u + 12345u;
        data[i] = (state >> 16) % 7 == 0 ? (unsigned char)(state >> 24) : (unsigned char)("abcab "[i % 6]);
    }

    vozidu_settings settings;
    vozidu_settings_default(&settings);
    settings.match_mode = 2;
    settings.passes = 2;
    check(vozidu_settings_check(&settings) == VOZIDU_OK, "settings in range");
    {
        vozidu_settings level;
        check(vozidu_settings_level(&level, VOZIDU_DEFAULT_LEVEL) == VOZIDU_OK, "default level");
        check(vozidu_settings_level(&level, VOZIDU_MAX_LEVEL + 1) == VOZIDU_BAD_ARGUMENT, "no level 10");
    }

    size_t bound = vozidu_encode_bound(SIZE, &settings);
    unsigned char* stream = malloc(bound);
    size_t stream_size = 0, size = 0;
    check(vozidu_encode(&settings, data, SIZE, stream, bound, &stream_size) == VOZIDU_OK, "one-shot encode");
    check(stream_size < SIZE / 2, "text-like data compresses");
    check(vozidu_decode(stream, stream_size, back, SIZE, &size) == VOZIDU_OK, "one-shot decode");
    check(size == SIZE && memcmp(back, data, SIZE) == 0, "one-shot round trip");

    /* Streaming decode in 100-byte input pieces and 333-byte output pieces. */
    vozidu_decoder* dec = NULL;
    check(vozidu_decoder_create(&dec) == VOZIDU_OK, "decoder create");
    check(vozidu_decoder_size_hint(dec, stream_size) == VOZIDU_OK, "size hint");
    size_t in_pos = 0, out_pos = 0;
    vozidu_error error = VOZIDU_OK;
    while (in_pos < stream_size && error == VOZIDU_OK) {
        size_t piece = stream_size - in_pos < 100 ? stream_size - in_pos : 100;
        size_t used = 0;
        do {
            size_t room = SIZE - out_pos < 333 ? SIZE - out_pos : 333;
            size_t written = 0;
            error = vozidu_decoder_decompress(dec, stream + in_pos, piece, &used, back + out_pos, room, &written);
            in_pos += used;
            piece -= used;
            out_pos += written;
        } while (error == VOZIDU_OUTPUT_FULL && out_pos < SIZE);
    }
    size_t written = 0;
    check(error == VOZIDU_OK, "streaming decode");
    check(vozidu_decoder_finish(dec, NULL, 0, &written) == VOZIDU_OK, "stream complete");
    check(vozidu_decoder_done(dec) != 0, "decoder done");
    check(out_pos == SIZE && memcmp(back, data, SIZE) == 0, "streaming round trip");
    vozidu_settings read;
    check(vozidu_decoder_settings(dec, &read) == VOZIDU_OK && read.match_mode == 2 && read.passes == 2,
          "stream settings");
    vozidu_decoder_destroy(dec);

    /* A framed file: the stream and its trailer, both checked on reading. */
    {
        size_t framed_bound = vozidu_encode_framed_bound(SIZE, &settings), framed_size = 0;
        unsigned char* framed = malloc(framed_bound);
        vozidu_reader_info info;
        check(vozidu_encode_framed(&settings, 1, data, SIZE, framed, framed_bound, &framed_size) == VOZIDU_OK,
              "framed encode");
        check(vozidu_decode_framed(framed, framed_size, back, SIZE, &size, &info) == VOZIDU_OK && size == SIZE &&
                  memcmp(back, data, SIZE) == 0 && info.checked == 1,
              "framed round trip");
        framed[framed_size - VOZIDU_TRAILER_SIZE - 1] ^= 1;
        check(vozidu_decode_framed(framed, framed_size, back, SIZE, &size, NULL) == VOZIDU_CHECK_FAILED,
              "a flipped bit fails the check");
        free(framed);
    }

    const unsigned char foreign[8] = {'P', 'K', 3, 4, 0, 0, 0, 0};
    check(vozidu_decode(foreign, sizeof foreign, back, SIZE, &size) == VOZIDU_UNKNOWN_FORMAT, "foreign data");
    check(strcmp(vozidu_error_name(VOZIDU_UNKNOWN_FORMAT), "unknown stream format") == 0, "error name");

    /* The shared library's version is the project's, and its number says the same. */
    check(strcmp(vozidu_version(), PROJECT_VERSION) == 0, "version string");
    {
        unsigned major = 0, minor = 0, patch = 0;
        check(sscanf(vozidu_version(), "%u.%u.%u", &major, &minor, &patch) == 3 &&
                  vozidu_version_number() == major * 10000u + minor * 100u + patch,
              "version number");
    }
    /* The machine's memory, or its control group's limit: more than the
     * one-thread encoder takes on any machine this runs on. */
    check(vozidu_usable_memory() > vozidu_encoder_memory(&settings, 1), "usable memory");

    free(stream);
    return failures == 0 ? 0 : 1;
}
