// kvgui: window (being written)
