# The gateway's container image: scripts/build-image builds it, scripts/check-image
# checks it. Configuration: /etc/vantrel/config.json (mount it read-only);
# data volume: /data; health: /data/isHealthy.
ARG BASE_IMAGE=debian:bookworm-slim

# ---- build: the gateway and its plug-ins, without tests or benchmarks ----------
FROM ${BASE_IMAGE} AS build
RUN apt-get update -q \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      cmake ninja-build g++ pkgconf \
      nlohmann-json3-dev libspdlog-dev libfmt-dev libargs-dev \
      libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-system-dev \
      libssl-dev libmosquitto-dev libcpprest-dev libwebsocketpp-dev \
      prometheus-cpp-dev libmicrohttpd-dev \
      libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc \
 && rm -rf /var/lib/apt/lists/*
COPY . /src
RUN cmake -G Ninja -S /src -B /build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DVT_TESTS=OFF -DVT_BENCHMARKS=OFF \
 && cmake --build /build \
 && DESTDIR=/stage cmake --install /build --prefix /usr --component runtime --strip

# ---- runtime: the gateway with only the libraries it loads --------------------
FROM ${BASE_IMAGE}
RUN apt-get update -q \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      ca-certificates libspdlog1.10 libfmt9 \
      libboost-thread1.74.0 libboost-filesystem1.74.0 libboost-system1.74.0 \
      libssl3 libcpprest2.10 libmosquitto1 libprotobuf32 libgrpc++1.51 \
      libprometheus-cpp-core1.0 libmicrohttpd12 \
 && rm -rf /var/lib/apt/lists/*
COPY --from=build /stage/usr /usr
RUN useradd --system --uid 10001 --user-group --home-dir /data --no-create-home vantrel \
 && mkdir -p /data /etc/vantrel \
 && chown vantrel:vantrel /data
ENV config=/etc/vantrel/config.json \
    ZEB_EXT_LIB_PATH=/usr/lib/zeb_ext_lib
VOLUME /data
WORKDIR /data
USER vantrel
HEALTHCHECK --interval=30s --timeout=5s --start-period=60s CMD ["test", "-f", "/data/isHealthy"]
STOPSIGNAL SIGTERM
CMD ["vantrel"]
