-- Configuration of the swapped-file test installer: an instance name of its own.
global_install_mutex_guid = "Global\\QvrSwapTest"
