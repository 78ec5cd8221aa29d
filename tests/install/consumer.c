/* A program built against an installed tree: a round trip through the
 * library. Exit status 0 when the data come back. */
#include <stdio.h>
#include <string.h>

#include <vozidu/vozidu.h>

int main(void) {
    static unsigned char data[50000], stream[60000], back[50000];
    for (size_t i = 0; i < sizeof data; i++) data[i] = (unsigned char)("installed tree "[i % 15]);
    size_t stream_size = 0, size = 0;
    vozidu_error error = vozidu_encode(NULL, data, sizeof data, stream, sizeof stream, &stream_size);
    if (error == VOZIDU_OK) error = vozidu_decode(stream, stream_size, back, sizeof back, &size);
    if (error != VOZIDU_OK || size != sizeof data || memcmp(data, back, size) != 0 || stream_size > sizeof data / 4) {
        fprintf(stderr, "round trip failed: %s\n", vozidu_error_name(error));
        return 1;
    }
    return 0;
}
