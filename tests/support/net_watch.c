/* Preloaded into a process under test (LD_PRELOAD): writes one line per name
 * look-up and per connection or datagram to an address of the internet
 * families to the file named by NET_WATCH_LOG, then does what was asked.
 *   lookup <name>
 *   connect <address> <port>
 *   sendto <address> <port>
 * and "loaded <pid>" when a process starts with it.
 * Local sockets (AF_UNIX, netlink) are not written. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* The exported functions take the place of the C library's own of the same name: they format a
   line through note_name or note_address, hand it to note, then pass the arguments unchanged to
   the real function. The line is written before the real call, so an attempt that fails is logged
   too. This lock keeps the threads of one process from writing at the same time; it does not reach
   across processes. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* The file is opened and closed for each line, so no descriptor stays open in the process under
   test. With the variable unset or empty nothing is written and the calls still go through. */
static void note(const char* line) {
    const char* path = getenv("NET_WATCH_LOG");
    if (path == NULL || *path == '\0') return;
    pthread_mutex_lock(&lock);
    /* O_APPEND puts each write at the current end of the file, so several processes can share one
       log without overwriting each other. */
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const size_t n = strlen(line);
        if (write(fd, line, n) != (ssize_t)n) { /* nothing to do: the test sees a short log */ }
        close(fd);
    }
    pthread_mutex_unlock(&lock);
}

static void note_address(const char* what, const struct sockaddr* addr) {
    /* sendto on a connected socket may pass no address; connect has already logged that peer. */
    if (addr == NULL) return;
    char text[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    if (addr->sa_family == AF_INET) {
        const struct sockaddr_in* in = (const struct sockaddr_in*)addr;
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        /* Ports are stored in network byte order: the bytes 0x01 0xBB print as 443. */
        port = ntohs(in->sin_port);
    } else if (addr->sa_family == AF_INET6) {
        const struct sockaddr_in6* in6 = (const struct sockaddr_in6*)addr;
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    } else {
        return;
    }
    char line[128];
    snprintf(line, sizeof line, "%s %s %u\n", what, text, port);
    note(line);
}

static void note_name(const char* name) {
    char line[512];
    /* The cut at 480 characters leaves room for the prefix and the newline: 7 + 480 + 1 is 488,
       under 512, so a long name still ends its line. */
    snprintf(line, sizeof line, "lookup %.480s\n", name != NULL ? name : "(null)");
    note(line);
}

__attribute__((constructor)) static void loaded(void) {
    char line[64];
    snprintf(line, sizeof line, "loaded %ld\n", (long)getpid());
    note(line);
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    static int (*real)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    /* RTLD_NEXT finds the definition after this library in the search order; a plain call by name
       would come back here and recurse. The pointer is kept for later calls. */
    if (real == NULL) real = (int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**))dlsym(RTLD_NEXT, "getaddrinfo");
    /* A null node asks only for a local address for the service, so there is no name to log. */
    if (node != NULL) note_name(node);
    return real(node, service, hints, res);
}

struct hostent* gethostbyname(const char* name) {
    static struct hostent* (*real)(const char*);
    if (real == NULL) real = (struct hostent * (*)(const char*)) dlsym(RTLD_NEXT, "gethostbyname");
    note_name(name);
    return real(name);
}

int gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen, struct hostent** result,
                    int* h_errnop) {
    static int (*real)(const char*, struct hostent*, char*, size_t, struct hostent**, int*);
    if (real == NULL)
        real = (int (*)(const char*, struct hostent*, char*, size_t, struct hostent**, int*))dlsym(RTLD_NEXT,
                                                                                                  "gethostbyname_r");
    note_name(name);
    return real(name, ret, buf, buflen, result, h_errnop);
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    static int (*real)(int, const struct sockaddr*, socklen_t);
    if (real == NULL) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
    note_address("connect", addr);
    return real(fd, addr, len);
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* addr, socklen_t len) {
    static ssize_t (*real)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
    if (real == NULL)
        real = (ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "sendto");
    note_address("sendto", addr);
    return real(fd, buf, n, flags, addr, len);
}
