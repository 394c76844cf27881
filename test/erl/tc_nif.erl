%% Locates the native libraries of this build for the module stubs.
-module(tc_nif).
-export([path/1, bin_dir/0]).

%% <lib dir>/<Base>_<arch>, for erlang:load_nif/2 in the stub module itself.
path(Base) ->
    filename:join(env("TC_LIB_DIR"), Base ++ "_" ++ env("TC_ARCH")).

bin_dir() -> env("TC_BIN_DIR").

env(Name) ->
    case os:getenv(Name) of
        false -> erlang:error({missing_environment, Name});
        Value -> Value
    end.
