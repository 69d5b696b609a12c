# cmake -DIN=<file> -DOUT=<file.gz> -P Gzip.cmake: OUT is IN as one gzip stream.
file(ARCHIVE_CREATE OUTPUT ${OUT} PATHS ${IN} FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
