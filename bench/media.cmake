orvik_add_bench(media_bench SOURCES media_bench.cpp LIBS platform_media)
