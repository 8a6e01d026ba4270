# The fuzz targets, one source each under targets/ and one corpus folder each
# under corpus/; read by fuzz/CMakeLists.txt and by the tests of the main build.
set(FUZZ_TARGETS json records file_name base64 query pem_cert token sdp config paired keys desktop_command http_request http_response line_splitter ip_text free_name)
