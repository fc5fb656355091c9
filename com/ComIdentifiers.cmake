# The fixed identifiers of QuorvelFeedCOM. Registered clients and compiled
# automation clients depend on them: never change them. The IDL, the
# registry script and the C++ side are all generated from these.
set(QV_LIBID "6CC54318-A99D-48F9-A002-CA52BE825A71")
set(QV_CLSID_FEED "82DD1BAA-055B-4CAA-B0A7-8B71BE36B668")
set(QV_IID_IFEED "8C40CEF2-134E-4FA1-B5CE-A6850C1542FC")
set(QV_IID_IFEEDEVENTS "16EAF707-6B80-45B6-9080-D3FE8E3D6195")
set(QV_APPID "C3F61667-F530-4B0A-B992-BB92D73DDF97")
