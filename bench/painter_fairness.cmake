# An honest window's frames/s on the shared painter alone and beside a session flooding it with
# heavy run-length stripes, in one run; a plain program that prints the figures.
zyk_add_bench(painter_fairness SOURCES ${CMAKE_CURRENT_LIST_DIR}/painter_fairness_bench.cpp
              LIBS hbq_receiver_engine)
