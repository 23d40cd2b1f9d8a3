# The simulated board in a container: Debian 12 builds the firmware image and
# norvale-sim and makes the Debian package; a slim Debian 12 with only that
# package (and the runtime libraries it depends on) runs it.
#
#   podman build -t norvale .                 (or: docker build -t norvale .)
#   podman run --rm -it norvale               the image on the board, console on this terminal, Ctrl-C ends it
#   podman run --rm norvale --seconds 5 --expect-text testtest /usr/share/norvale/firmware/norvale.elf
#
# Arguments after the image name replace the default command (norvale-sim's
# options and the image: the firmware images are in /usr/share/norvale/firmware,
# the scenarios in /usr/share/norvale/scenarios). A build from a directory
# without .git can name its revision: --build-arg NORVALE_REVISION=v0.1.0.

FROM docker.io/library/debian:12 AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      cmake ninja-build g++ pkg-config git ca-certificates dpkg-dev file \
      gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi \
      libunicorn-dev libelf-dev libdw-dev libcapstone-dev nlohmann-json3-dev libgtest-dev libbenchmark-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
ARG NORVALE_REVISION=""
RUN cmake --preset default -DNORVALE_REVISION="${NORVALE_REVISION}" \
 && cmake --build --preset default \
 && cd build && cpack

FROM docker.io/library/debian:12-slim
COPY --from=build /src/build/norvale_*.deb /tmp/
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /tmp/norvale_*.deb \
 && rm -rf /var/lib/apt/lists/* /tmp/norvale_*.deb \
 && norvale-sim --version \
 && norvale-sim --seconds 1 --expect-text testtest /usr/share/norvale/firmware/norvale.elf > /dev/null
ENTRYPOINT ["norvale-sim"]
CMD ["--realtime", "/usr/share/norvale/firmware/norvale.elf"]
