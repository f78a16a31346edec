# An honest window shaped like an application's through the interceptor, on the shared painter
# alone and beside one heavy session of each kind, during it and after; a plain program that
# prints the figures.
zyk_add_bench(painter_fairness SOURCES ${CMAKE_CURRENT_LIST_DIR}/painter_fairness_bench.cpp
              LIBS hbq_receiver_engine zyk_patch)
