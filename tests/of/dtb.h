// Builds device-tree blobs for tests with the real compiler (dtc).
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>

namespace testdtb {

// The blob compiled from source, padded with room for in-place edits;
// force keeps a tree dtc finds errors in (names it refuses, for example).
inline std::vector<unsigned char> compile(const std::string &source, bool force = false)
{
	char in[] = "/tmp/morva-dtsXXXXXX";
	int fd = mkstemp(in);
	if (fd < 0)
		return {};
	if (write(fd, source.data(), source.size()) != (ssize_t)source.size()) {
		close(fd);
		return {};
	}
	close(fd);
	std::string out = std::string(in) + ".dtb";
	std::string cmd = std::string("dtc -q ") + (force ? "-f " : "") + "-I dts -O dtb -p 256 -o " + out + " " + in + (force ? " 2>/dev/null" : "");
	int rc = std::system(cmd.c_str());
	unlink(in);
	std::vector<unsigned char> blob;
	if (rc == 0) {
		FILE *f = std::fopen(out.c_str(), "rb");
		if (f) {
			unsigned char buf[4096];
			size_t n;
			while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
				blob.insert(blob.end(), buf, buf + n);
			std::fclose(f);
		}
	}
	unlink(out.c_str());
	return blob;
}

} // namespace testdtb
