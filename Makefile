# make demo  - install what is missing, build, run the sample restore on a fresh example image
# make test  - install what is missing, build with sanitizers, run every test
# make bench - build optimised and run the benchmarks
# make win32 - build the device program CvPrdRst.exe (x86-64, i686) and ARM objects into dist/

PACKAGES := cmake ninja-build g++ pkg-config libsqlite3-dev nlohmann-json3-dev \
            libgtest-dev libgmock-dev libbenchmark-dev gcc-mingw-w64-i686 \
            binutils-mingw-w64-i686 mawk \
            g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 \
            clang wine wine64
DEMO_IMAGE := build/demo-image

.PHONY: all deps build demo test bench clean win32

all: build

# Installs the Debian packages that are not there yet (needs root, as on CI).
deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq $$missing >/dev/null; \
	fi

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTES_TESTS=OFF >/dev/null
	cmake --build build

demo: build
	@bash examples/run-demo.sh build/tesdev $(DEMO_IMAGE)

# The device program: x86-64 (run under Wine by the tests), i686 (32-bit, like
# the handheld) and every source compiled to ARMv7 Thumb-2 objects.
WIN32_BUILDS := x86_64:cmake/mingw-x86_64.cmake i686:cmake/mingw-i686.cmake \
                armv7:cmake/clang-armv7-windows.cmake
win32: deps
	@for build in $(WIN32_BUILDS); do \
	  arch=$${build%%:*}; toolchain=$${build#*:}; \
	  cmake -S . -B build-win32-$$arch -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=$$toolchain -DTES_DIST_DIR=$(CURDIR)/dist >/dev/null || exit 1; \
	  cmake --build build-win32-$$arch -j2 || exit 1; \
	done

test: deps win32
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTES_SANITIZE=ON >/dev/null
	cmake --build build-test
	cd build-test && ctest --output-on-failure -j2

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTES_TESTS=OFF -DTES_BENCH=ON >/dev/null
	cmake --build build-bench
	@for b in build-bench/*_bench; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf build build-test build-bench build-win32-* dist
