// kvgui: dc (being written)
