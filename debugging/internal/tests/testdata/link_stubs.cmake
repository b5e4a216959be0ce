# Links TARGET into DIR under the names zarnet_stub_1.so ... zarnet_stub_70.so.
foreach(i RANGE 1 70)
  file(CREATE_LINK ${TARGET} ${DIR}/zarnet_stub_${i}.so SYMBOLIC)
endforeach()
