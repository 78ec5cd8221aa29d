/* Compresses standard input to standard output through the streaming
 * interface, or restores it with -d:
 *     stream_compress < file > file.vz
 *     stream_compress -d < file.vz > file
 * The data never has to fit in memory: it goes through in 64 KiB pieces. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vozidu/vozidu.h>

enum { PIECE = 1 << 16 };
static unsigned char in_buf[PIECE];
static unsigned char out_buf[PIECE];

static int fail(const char* what, vozidu_error error) {
    fprintf(stderr, "stream_compress: %s: %s\n", what, vozidu_error_name(error));
    return 1;
}

/* Writes n bytes of out_buf; a failed write ends the program. */
static void put(size_t n) {
    if (fwrite(out_buf, 1, n, stdout) != n) {
        fprintf(stderr, "stream_compress: can't write output\n");
        exit(1);
    }
}

static int compress(void) {
    vozidu_encoder* enc;
    vozidu_error error = vozidu_encoder_create(NULL, NULL, &enc);
    if (error != VOZIDU_OK) return fail("create", error);
    size_t got, used, written;
    while ((got = fread(in_buf, 1, PIECE, stdin)) > 0) {
        size_t pos = 0;
        do { /* until the piece is taken and its output written */
            error = vozidu_encoder_compress(enc, in_buf + pos, got - pos, &used, out_buf, PIECE, &written);
            pos += used;
            put(written);
        } while (error == VOZIDU_OUTPUT_FULL);
        if (error != VOZIDU_OK) break;
    }
    if (error == VOZIDU_OK) {
        do {
            error = vozidu_encoder_finish(enc, out_buf, PIECE, &written);
            put(written);
        } while (error == VOZIDU_OUTPUT_FULL);
    }
    vozidu_encoder_destroy(enc);
    if (ferror(stdin)) {
        fprintf(stderr, "stream_compress: can't read input\n");
        return 1;
    }
    if (error != VOZIDU_OK) return fail("compress", error);
    return 0;
}

static int decompress(void) {
    vozidu_decoder* dec;
    vozidu_error error = vozidu_decoder_create(&dec);
    if (error != VOZIDU_OK) return fail("create", error);
    size_t got, used, written;
    while (!vozidu_decoder_done(dec) && (got = fread(in_buf, 1, PIECE, stdin)) > 0) {
        size_t pos = 0;
        do {
            error = vozidu_decoder_decompress(dec, in_buf + pos, got - pos, &used, out_buf, PIECE, &written);
            pos += used;
            put(written);
        } while (error == VOZIDU_OUTPUT_FULL);
        if (error != VOZIDU_OK) break;
    }
    if (error == VOZIDU_OK) {
        do {
            error = vozidu_decoder_finish(dec, out_buf, PIECE, &written);
            put(written);
        } while (error == VOZIDU_OUTPUT_FULL);
    }
    vozidu_decoder_destroy(dec);
    if (error != VOZIDU_OK) return fail("decompress", error);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "-d") == 0) return decompress();
    if (argc != 1) {
        fprintf(stderr, "usage: stream_compress [-d] < input > output\n");
        return 2;
    }
    return compress();
}
