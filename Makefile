# make demo  - install what is missing, build, run the sample restore on a fresh example image
# make test  - install what is missing, build with sanitizers, run every test
# make bench - build optimised and run the benchmarks

PACKAGES := cmake ninja-build g++ pkg-config libsqlite3-dev nlohmann-json3-dev \
            libgtest-dev libgmock-dev libbenchmark-dev gcc-mingw-w64-i686 \
            binutils-mingw-w64-i686 mawk strace
DEMO_IMAGE := build/demo-image

.PHONY: all deps build demo test bench clean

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

test: deps
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTES_SANITIZE=ON >/dev/null
	cmake --build build-test
	cd build-test && ctest --output-on-failure -j2

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTES_TESTS=OFF -DTES_BENCH=ON >/dev/null
	cmake --build build-bench
	@for b in build-bench/*_bench; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf build build-test build-bench
